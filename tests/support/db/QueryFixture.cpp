/*
 * Builds DICOM datasets from plain text and files them as archive rows, so that query tests have
 * known data to find. MakeDataset turns a TObject into a dataset by way of Put, which picks the
 * parser from the class of the element, and StoreObject spreads that dataset over the patient,
 * study, series and instance tables. Value, Values and Reload serve the checking side. An element
 * without a VR or an insert that reports failure ends in std::runtime_error, so a test stops at
 * the broken set-up and not at a later comparison.
 */
#include "support/db/QueryFixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "archive/DatasetDBMap.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/DicomRegistries.h"
#include "platform/Stream.h"
#include "support/db/SchemaFixture.h"

namespace querytest {

namespace {

// Datasets need the dictionary; the registries are process-wide and a
// second creation does nothing.
class TRegistryListener : public ::testing::EmptyTestEventListener {
 public:
  // googletest fires this before it constructs the test's fixture, so fixture members may build
  // datasets. SetUpTestSuite runs earlier than the first call and can't count on it.
  void OnTestStart(const ::testing::TestInfo&) override { CreateDicomRegistries(); }
};

// The variable exists for its initialiser, which registers the listener during static
// initialisation, ahead of the first test.
[[maybe_unused]] const bool kListening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new TRegistryListener);
  // The listener list owns the appended object and deletes it, hence the bare new.
  return true;
}();

// The views point into the buffer of `text`, which must outlive them. An empty text gives one
// empty value, not none.
std::vector<std::string_view> SplitValues(std::string_view text) {
  std::vector<std::string_view> values;
  std::size_t start = 0;
  // "<=" keeps a trailing empty value: for "A\" (size 2) the first pass takes "A" and sets start
  // to 2, the second takes "" and sets it to 3, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\\', start);
    if (end == std::string_view::npos) end = text.size();
    values.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return values;
}

}  // namespace

TDataElement& PutEmpty(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.AddNewElement(tag);
  if (element == nullptr) throw std::runtime_error("no VR for tag");
  return *element;
}

TDataElement& Put(TDicomDataset& dataset, std::uint32_t tag, std::string_view text) {
  TDataElement& element = PutEmpty(dataset, tag);
  // Dates come first and go in unsplit, as the parser takes the whole text, ranges included.
  if (auto* dated = dynamic_cast<TDateTimeDataElement*>(&element)) {
    dated->ParseText(text);
  } else if (dynamic_cast<TIntegerDataElement*>(&element) != nullptr) {
    // std::stoll throws on an empty value, as std::stod does below, so a numeric element without a
    // value has to come from PutEmpty.
    for (std::string_view v : SplitValues(text)) element.AddInteger(std::stoll(std::string(v)));
  } else if (dynamic_cast<TFloatDataElement*>(&element) != nullptr) {
    for (std::string_view v : SplitValues(text)) element.AddFloat(std::stod(std::string(v)));
  } else {
    for (std::string_view v : SplitValues(text)) element.AddString(v);
  }
  return element;
}

TDicomDataset& PutItem(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* sequence = dataset.FindElement(tag);
  // A sequence that is already there is reused, so a second call for the same tag adds a second
  // item.
  if (sequence == nullptr) sequence = &PutEmpty(dataset, tag);
  sequence->AddItem(std::make_unique<TDicomDataset>());
  return sequence->GetItem(sequence->GetValueCount() - 1);
}

std::unique_ptr<TDicomDataset> Reload(TDicomDataset& dataset) {
  TMemoryStream stream;
  dataset.SaveToStream(stream, TExplicitVRLittleEndian);
  // Writing leaves the position at the end; without the rewind the load would find nothing to
  // read.
  stream.Seek(0, TSeekOrigin::Beginning);
  auto copy = std::make_unique<TDicomDataset>();
  copy->LoadFromStream(stream, TExplicitVRLittleEndian);
  return copy;
}

std::string Value(const TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  if (element == nullptr) return "<none>";
  if (element->GetValueCount() == 0) return "<empty>";
  return element->GetString(0);
}

// An element that is present without values gives an empty string here, where Value answers
// "<empty>".
std::string Values(const TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  if (element == nullptr) return "<none>";
  std::string text;
  for (int i = 0; i < element->GetValueCount(); ++i) {
    if (i > 0) text += '\\';
    text += element->GetString(i);
  }
  return text;
}

void SetBlob(TBaseDataset& row, std::string_view column, TDicomDataset& dataset) {
  TMemoryStream stream;
  dataset.SaveToStream(stream, TExplicitVRLittleEndian);
  row.FindItem(column)->SetAsBlob(stream);
}

std::unique_ptr<TDicomDataset> MakeDataset(const TObject& o) {
  auto ds = std::make_unique<TDicomDataset>();
  auto put = [&](std::uint32_t tag, const std::string& value) {
    // An empty field leaves its element out altogether, so the stored object lacks the attribute
    // instead of holding it with no value.
    if (!value.empty()) Put(*ds, tag, value);
  };
  put(0x00080005, o.Charset.empty() ? "ISO_IR 192" : o.Charset);
  put(0x00080016, o.SOPClassUID.empty() ? "1.2.840.10008.5.1.4.1.1.2" : o.SOPClassUID);
  put(0x00080018, o.SOPInstanceUID);
  put(0x00080020, o.StudyDate);
  put(0x00080021, o.SeriesDate);
  put(0x00080030, o.StudyTime);
  put(0x00080031, o.SeriesTime);
  put(0x00080050, o.Accession);
  put(0x00080060, o.Modality);
  put(0x00081030, o.StudyDescription);
  put(0x00100010, o.PatientName);
  put(0x00100020, o.PatientID);
  put(0x00100021, o.Issuer);
  put(0x00100030, o.BirthDate);
  put(0x00100040, o.Sex);
  // The other ID goes into an item of its own under (0010,1002), with the same tag that holds the
  // main ID at the top level.
  if (!o.OtherPatientID.empty()) {
    TDicomDataset& item = PutItem(*ds, 0x00101002);
    Put(item, 0x00100020, o.OtherPatientID);
  }
  put(0x0020000D, o.StudyUID);
  put(0x0020000E, o.SeriesUID);
  return ds;
}

std::string InsertRow(TDBInterface& db, TSingleDatasetDBMap& map, TDicomDataset& ds,
                      const std::string& serverPatId) {
  // Converted before the row is filled, so that the columns and the blob hold the same UTF-8 text.
  // The caller's dataset is changed by this.
  ConvertDatasetToUTF8(ds);
  if (!map.FillFromDataset(ds)) throw std::runtime_error(map.ErrorText());
  if (!serverPatId.empty()) map.Row().FindItem("serverpatid")->SetAsString(serverPatId);
  querytest::SetBlob(map.Row(), "dicomdataset", ds);
  if (!db.InsertDataset(map.TableName(), map.Row())) throw std::runtime_error("insert failed");
  return map.Row().GetItem(0).GetAsString();
}

std::string StoreObject(TDBInterface& db, const TObject& object) {
  std::unique_ptr<TDicomDataset> ds = MakeDataset(object);
  ConvertDatasetToUTF8(*ds);
  TPacsDatasetDBMap map(db);
  if (!map.FillFromDataset(*ds)) throw std::runtime_error(map.ErrorText());
  map.ClearRelatedCounts();

  TArrayOfPatientID ids;
  GetPatientIDs(*ds, ids);
  std::string serverPatId;
  db.FindServerPatID(serverPatId, ids, true);
  // The patient row goes in first because its ID is needed to file the identities. A patient that
  // was found keeps its row and its identities as they are.
  if (serverPatId.empty()) {
    SetBlob(map.PatientRow(), "dicomdataset", *ds);
    if (!db.InsertDataset("patients", map.PatientRow())) throw std::runtime_error("patient insert failed");
    serverPatId = map.PatientRow().GetItem(0).GetAsString();
    db.AddPatientIDs(serverPatId, ids);
  }
  // Study and series are inserted just when missing, so a second object of the same series adds no
  // more than an instance row.
  if (!db.StudyExists(serverPatId, object.StudyUID)) {
    map.StudyRow().FindItem("serverpatid")->SetAsString(serverPatId);
    if (!db.InsertDataset("study", map.StudyRow())) throw std::runtime_error("study insert failed");
  }
  if (!db.SeriesExists(object.StudyUID, object.SeriesUID)) {
    map.SeriesRow().FindItem("urlpath")->SetAsString("\\\\files\\" + object.SeriesUID + "\\");
    map.SeriesRow().FindItem("preview")->SetAsString("p.jpg");
    if (!db.InsertDataset("dicomseries", map.SeriesRow())) throw std::runtime_error("series insert failed");
  }
  map.InstanceRow().FindItem("filename")->SetAsString(object.SOPInstanceUID + ".dcm");
  if (!db.InsertDataset("dicominstan", map.InstanceRow())) throw std::runtime_error("instance insert failed");
  return serverPatId;
}

void StoreManyStudies(TDBInterface& db, const std::string& path, const std::string& patientID,
                      const std::string& uidRoot, int count) {
  const std::string patient = StoreObject(db, {.PatientName = "Many^Studies",
                                               .PatientID = patientID,
                                               .StudyUID = uidRoot + ".0",
                                               .StudyDate = "20240101",
                                               .Accession = "M0",
                                               .SeriesUID = uidRoot + ".0.1",
                                               .Modality = "CT",
                                               .SOPInstanceUID = uidRoot + ".0.1.1",
                                               .SOPClassUID = "1.2.840.10008.5.1.4.1.1.2"});
  // The loop starts at 1 and stops below `count`, as StoreObject wrote study 0: a count of 3 adds
  // ".1" and ".2". Row IDs are the counter padded to 40 digits, so a second call on the same
  // database would clash on the primary key.
  schematest::RunStatements(
      path, {"execute block as declare i integer = 1; begin while (i < " + std::to_string(count) +
             ") do begin insert into study (id, serverpatid, dcm20000d, dcm080020, dcm080050, dcm081030) "
             "values (lpad(:i, 40, '0'), '" +
             patient + "', '" + uidRoot +
             ".' || :i, '2024-01-01', 'M' || :i, 'STUDY ' || :i); i = i + 1; end end"});
}

}  // namespace querytest
