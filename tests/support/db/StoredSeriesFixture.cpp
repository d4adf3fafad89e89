/*
 * Sets up an archive in a temporary folder, with a real database and a disk store that are told
 * the same storage paths, and fills it with small generated images. Store has pydicom write the
 * files to the scratch folder and passes each through TSaveDicomData, which creates the rows. Age
 * and SeriesFolder look up those rows by series UID, so a series has to be stored before they are
 * called.
 */
#include "support/db/StoredSeriesFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "archive/SaveDicomData.h"
#include "dicom/data/DicomRegistries.h"
#include "platform/SqlDateTime.h"
#include "store/DiskFileStore.h"
#include "support/db/StoreFixtures.h"

namespace servicestest {

namespace {

namespace fs = std::filesystem;

// Writes one uncompressed 4 by 4 image for each object. The optional attributes are set only when
// their value is not empty, so an empty field means an absent attribute, not a blank one. Name,
// patient ID and modality are set in every case.
constexpr const char* kWriter = R"PY(
import json, sys
from pydicom.dataset import Dataset, FileMetaDataset
folder, spec = sys.argv[1], json.load(open(sys.argv[2]))
for o in spec:
    ds = Dataset()
    ds.SpecificCharacterSet = 'ISO_IR 192'
    ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.1.1'
    ds.SOPInstanceUID = o['sop']
    ds.StudyInstanceUID = o['study']
    ds.SeriesInstanceUID = o['series']
    ds.PatientName = o['name']
    ds.PatientID = o['id']
    ds.Modality = o['modality']
    if o['date']:
        ds.StudyDate = o['date']
    if o['protocol']:
        ds.ProtocolName = o['protocol']
    if o['dose']:
        ds.ImageAndFluoroscopyAreaDoseProduct = o['dose']
    if o['thickness']:
        ds.SliceThickness = o['thickness']
    if o['issuer']:
        ds.IssuerOfPatientID = o['issuer']
    if o['others'] or o['items']:
        items = []
        for other in o['others']:
            item = Dataset()
            item.PatientID = other
            items.append(item)
        for pid, issuer, kind in o['items']:
            item = Dataset()
            item.PatientID = pid
            if issuer:
                item.IssuerOfPatientID = issuer
            if kind:
                item.TypeOfPatientID = kind
            items.append(item)
        ds.OtherPatientIDsSequence = items
    if o['plain']:
        ds.OtherPatientIDs = o['plain']
    if o['birth']:
        ds.PatientBirthDate = o['birth']
    if o['birthtime']:
        ds.PatientBirthTime = o['birthtime']
    ds.SeriesNumber = 1
    ds.InstanceNumber = o['number']
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = 'MONOCHROME2'
    ds.Rows = 4
    ds.Columns = 4
    ds.BitsAllocated = 8
    ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    ds.PixelData = bytes(16)
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = ds.SOPClassUID
    meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    meta.TransferSyntaxUID = '1.2.840.10008.1.2.1'
    ds.file_meta = meta
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(folder + '/' + o['sop'] + '.dcm', write_like_original=False)
)PY";

// Only quotes and backslashes are escaped, so the fields must not hold control characters, which
// JSON does not admit raw in a string.
std::string Json(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Every key is written even when its field is empty, because the script indexes the keys directly
// and would stop with a KeyError on a missing one.
void WriteObjects(const std::string& folder, const std::vector<TObject>& objects) {
  testsupport::TTempDir scratch;
  std::string json = "[";
  for (const TObject& o : objects) {
    if (json.size() > 1) json += ",";
    json += "{\"sop\":" + Json(o.sop) + ",\"study\":" + Json(o.study) + ",\"series\":" + Json(o.series) +
            ",\"name\":" + Json(o.patientName) + ",\"id\":" + Json(o.patientId) +
            ",\"modality\":" + Json(o.modality) + ",\"date\":" + Json(o.studyDate) +
            ",\"protocol\":" + Json(o.protocol) + ",\"dose\":" + Json(o.dose) +
            ",\"thickness\":" + Json(o.sliceThickness) + ",\"number\":" + std::to_string(o.instanceNumber) +
            ",\"issuer\":" + Json(o.issuer) + ",\"birth\":" + Json(o.birthDate) +
            ",\"birthtime\":" + Json(o.birthTime) + ",\"others\":[";
    for (std::size_t i = 0; i < o.otherPatientIds.size(); ++i)
      json += (i > 0 ? "," : "") + Json(o.otherPatientIds[i]);
    json += "],\"plain\":[";
    for (std::size_t i = 0; i < o.plainOtherPatientIds.size(); ++i)
      json += (i > 0 ? "," : "") + Json(o.plainOtherPatientIds[i]);
    json += "],\"items\":[";
    for (std::size_t i = 0; i < o.otherIdItems.size(); ++i) {
      // The script unpacks exactly three values from an item, so a shorter one is filled up with
      // empty strings: {"P2", "HOSP"} becomes ["P2","HOSP",""] and gets no Type of Patient ID.
      const std::vector<std::string>& item = o.otherIdItems[i];
      json += std::string(i > 0 ? "," : "") + "[" + Json(item.size() > 0 ? item[0] : "") + "," +
              Json(item.size() > 1 ? item[1] : "") + "," + Json(item.size() > 2 ? item[2] : "") + "]";
    }
    json += "]}";
  }
  json += "]";
  testsupport::WriteFile(scratch.Path() + "spec.json", json);
  testsupport::WriteFile(scratch.Path() + "writer.py", kWriter);
  std::string output;
  if (storetest::Shell("/usr/bin/python3 " + storetest::Quote(scratch.Path() + "writer.py") + " " +
                           storetest::Quote(folder) + " " + storetest::Quote(scratch.Path() + "spec.json"),
                       &output) != 0) {
    throw std::runtime_error("pydicom failed: " + output);
  }
}

// The folder names are built from dir_, so dir_ has to stay declared before them: members are
// initialised in the order of their declaration.
TStoredArchive::TStoredArchive(bool withSecondary)
    : primary_(dir_.Path() + "prim/"),
      secondary_(dir_.Path() + "second/"),
      scratch_(dir_.Path() + "scratch/") {
  CreateDicomRegistries();
  for (const auto& folder : {primary_, scratch_}) fs::create_directories(folder);
  dbitest::AddStoragePathRow(DB(), "0001", primary_, "prim", "Default");
  auto store = std::make_unique<TDiskFileStore>();
  store->SetBasePath(primary_);
  store->SetPathID("0001");
  // The list entry pairs the id with the same folder as the FILESTORPATH row above. Keep the two
  // alike, here and for 0002, so that the database and the store agree on where a path id leads.
  store->PathList().push_back("0001=" + primary_);
  if (withSecondary) {
    fs::create_directories(secondary_);
    dbitest::AddStoragePathRow(DB(), "0002", secondary_, "second", "Second");
    store->PathList().push_back("0002=" + secondary_);
  }
  // The move hands the store over and leaves the local pointer null, so its path list has to be
  // complete by now.
  storage_.AddFileStore(std::move(store));
}

// All files are written before the first one is stored. They are named after the SOP Instance UID,
// so of two objects with the same one the later overwrites the earlier. The first object that is
// not stored ends the loop, and those after it stay out of the archive.
void TStoredArchive::Store(const std::vector<TObject>& objects) {
  WriteObjects(scratch_, objects);
  for (const TObject& o : objects) {
    TSaveDicomData save(DB(), storage_);
    TFileStream stream(scratch_ + o.sop + ".dcm", TFileMode::OpenRead);
    ASSERT_EQ(save.SaveDicomFileData(stream, o.aeTitle).outcome, TStoreOutcome::kStored) << o.sop;
  }
}

// The time is a count of days, so 0.5 means twelve hours back and a negative number lies in the
// future.
void TStoredArchive::AgeRow(const std::string& table, const std::string& id, double days) {
  ASSERT_TRUE(DB().SetLastUpdate(table, id, platform::NowUtcDayCount() - days)) << table << " " << id;
}

// AgeRow goes by row id, so the id is looked up from the series UID first.
void TStoredArchive::Age(const std::string& seriesUid, double days) {
  AgeRow("dicomseries", db_.QueryValue("select id from dicomseries where dcm20000e = '" + seriesUid + "'"),
         days);
}

// The row holds a url, not a local path; the storage controller translates it with the paths it
// was given in the constructor.
std::string TStoredArchive::SeriesFolder(const std::string& seriesUid) {
  const std::string url =
      db_.QueryValue("select urlpath from dicomseries where dcm20000e = '" + seriesUid + "'");
  return storage_.GetLocalFileName(url);
}

}  // namespace servicestest
