#include "archive/SeriesChange.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <sstream>

#include "archive/InstanceFileRewrite.h"
#include "archive/PatientHandOut.h"
#include "archive/PatientStore.h"
#include "archive/SaveDicomData.h"
#include "archive/StoreOutcome.h"
#include "archive/detail/ChangeRecordFile.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "host/HugeStream.h"
#include "host/Log.h"
#include "platform/Digest.h"
#include "store/StorageControler.h"

using archive::detail::EscapeRecordValue;
using archive::detail::RecordFields;
using archive::detail::UnescapeRecordValue;

namespace {

constexpr const char* kExtension = ".change";
constexpr const char* kFirstLine = "series change 1";
constexpr int kPageRows = 1000;

std::string Column(const TBaseDataset& row, const char* name) {
  const TRepDataItem* item = row.FindItem(name);
  return item != nullptr && item->IsSet() ? item->GetAsString() : std::string();
}

void SetSingleValue(TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
  TDataElement* element = dataset.FindElement(tag);
  if (!element) element = dataset.AddNewElement(tag);
  element->Clear();
  element->AddString(value);
}

// Attributes of the study as a whole (and of the patient at the time of
// the study): every object of a study carries the same values of them.
constexpr std::uint32_t kStudyLevelTags[] = {
    tags::StudyDate,
    tags::StudyTime,
    tags::ReferringPhysicianName,
    0x00080096,  // Referring Physician Identification Sequence
    0x0008009C,  // Consulting Physician's Name
    0x0008009D,  // Consulting Physician Identification Sequence
    tags::StudyID,
    tags::AccessionNumber,
    0x00080051,  // Issuer of Accession Number Sequence
    tags::StudyDescription,
    0x00081032,  // Procedure Code Sequence
    0x00081048,  // Physician(s) of Record
    0x00081049,  // Physician(s) of Record Identification Sequence
    0x00081060,  // Name of Physician(s) Reading Study
    0x00081062,  // Physician(s) Reading Study Identification Sequence
    0x00081080,  // Admitting Diagnoses Description
    0x00081084,  // Admitting Diagnoses Code Sequence
    0x00081110,  // Referenced Study Sequence
    0x00101010,  // Patient's Age
    0x00101020,  // Patient's Size
    0x00101021,  // Patient's Size Code Sequence
    0x00101022,  // Patient's Body Mass Index
    0x00101030,  // Patient's Weight
    0x00102180,  // Occupation
    0x001021A0,  // Smoking Status
    0x001021B0,  // Additional Patient History
    0x001021C0,  // Pregnancy Status
    0x001021D0,  // Last Menstrual Date
    0x00321033,  // Requesting Service
    0x00321034,  // Requesting Service Code Sequence
    0x00380010,  // Admission ID
    0x00380014,  // Issuer of Admission ID Sequence
    0x00380060,  // Service Episode ID
    0x00380062,  // Service Episode Description
    0x00380064,  // Issuer of Service Episode ID Sequence
    0x00380500,  // Patient State
    0x00401012,  // Reason For Performed Procedure Code Sequence
};

// One stored object of the study `studyUid`, read and made UTF-8; nullptr
// when the archive holds none that reads.
std::unique_ptr<TFileDicomDataset> StoredStudyObject(TDBInterface& db, TStorageControler& storage,
                                                     const std::string& studyUid) {
  std::unique_ptr<TBaseDataList> found = db.OpenSQL(
      "SELECT se.urlpath||i.filename as url FROM DICOMINSTAN i inner join DICOMSERIES se on "
      "(i.dcm20000E = se.dcm20000E) where se.dcm20000D = :0 order by i.id rows 1 to 5",
      {studyUid}, 5);
  for (int i = 0; found && i < found->GetCount(); ++i) {
    std::unique_ptr<TStream> file = storage.OpenFile(found->GetItem(i).GetItem(0).GetAsString());
    if (!file) continue;
    auto dataset = std::make_unique<TFileDicomDataset>();
    try {
      dataset->LoadFileFromStream(*file);
      ConvertDatasetToUTF8(*dataset);
    } catch (const std::exception&) {
      continue;
    }
    return dataset;
  }
  return nullptr;
}

// Gives a copy filed into a stored study that study's study-level
// attributes (those the study's object holds, no others), so that the
// study's objects keep agreeing. Both datasets are UTF-8.
void TakeStudyAttributes(TDicomDataset& copy, const TDicomDataset& studyObject) {
  for (std::uint32_t tag : kStudyLevelTags) {
    while (TDataElement* element = copy.FindElement(tag)) copy.RemoveElement(element);
    if (TDataElement* element = studyObject.FindElement(tag)) copy.AddElement(element->Clone());
  }
}

const char* KindName(TSeriesChange::TKind kind) {
  switch (kind) {
    case TSeriesChange::TKind::kMove:
      return "move";
    case TSeriesChange::TKind::kEdit:
      return "edit";
    case TSeriesChange::TKind::kDelete:
      break;
  }
  return "delete";
}

}  // namespace

// ---------------------------------------------------------------------------
// The record

std::string FormatSeriesChange(const TSeriesChange& change) {
  std::string text = std::string(kFirstLine) + "\n";
  text += std::string("kind\t") + KindName(change.kind) + "\n";
  text += "study\t" + EscapeRecordValue(change.studyUid) + "\n";
  text += std::string("force\t") + (change.force ? "1" : "0") + "\n";
  // Only where set: records without it read as before.
  if (!change.dropPatient.empty()) text += "droppatient\t" + EscapeRecordValue(change.dropPatient) + "\n";
  text += "destpatient\t" + EscapeRecordValue(change.destServerPatId) + "\n";
  text += "deststudy\t" + EscapeRecordValue(change.destStudyUid) + "\n";
  for (const TSeriesChange::TSeries& series : change.series) {
    text += "series\t" + EscapeRecordValue(series.uid) + "\t" + EscapeRecordValue(series.urlPath) + "\t" +
            EscapeRecordValue(series.newUid) + "\t" + EscapeRecordValue(series.aeTitle) + "\n";
  }
  if (change.kind == TSeriesChange::TKind::kEdit) {
    text += std::string("edit\t") + (change.editsStudy ? "study" : "series") + "\n";
    for (const TSeriesChange::TEditValue& value : change.values) {
      char tag[9];
      std::snprintf(tag, sizeof tag, "%08X", static_cast<unsigned>(value.tag));
      text += std::string("value\t") + tag + "\t" + EscapeRecordValue(value.text) + "\n";
    }
  }
  // A record is renamed into place only once whole; the last line still
  // tells a record cut short by a damaged disk from a whole one.
  text += "end\n";
  return text;
}

bool ParseSeriesChange(const std::string& text, TSeriesChange& change) {
  change = {};
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kFirstLine) return false;
  bool kind = false;
  bool edit = false;
  bool end = false;
  while (std::getline(lines, line)) {
    if (end) return false;
    const std::vector<std::string> fields = RecordFields(line);
    const std::string& key = fields[0];
    if (key == "end" && fields.size() == 1) {
      end = true;
    } else if (key == "series" && fields.size() == 5) {
      TSeriesChange::TSeries series;
      if (!UnescapeRecordValue(fields[1], series.uid) || !UnescapeRecordValue(fields[2], series.urlPath) ||
          !UnescapeRecordValue(fields[3], series.newUid) || !UnescapeRecordValue(fields[4], series.aeTitle) ||
          series.uid.empty())
        return false;
      change.series.push_back(std::move(series));
    } else if (key == "value" && fields.size() == 3) {
      TSeriesChange::TEditValue value;
      if (fields[1].size() != 8 || fields[1].find_first_not_of("0123456789ABCDEF") != std::string::npos ||
          !UnescapeRecordValue(fields[2], value.text))
        return false;
      value.tag = static_cast<std::uint32_t>(std::stoul(fields[1], nullptr, 16));
      change.values.push_back(std::move(value));
    } else if (fields.size() != 2) {
      return false;
    } else if (key == "kind") {
      if (fields[1] == "move")
        change.kind = TSeriesChange::TKind::kMove;
      else if (fields[1] == "delete")
        change.kind = TSeriesChange::TKind::kDelete;
      else if (fields[1] == "edit")
        change.kind = TSeriesChange::TKind::kEdit;
      else
        return false;
      kind = true;
    } else if (key == "edit") {
      if (fields[1] != "study" && fields[1] != "series") return false;
      change.editsStudy = fields[1] == "study";
      edit = true;
    } else if (key == "study") {
      if (!UnescapeRecordValue(fields[1], change.studyUid)) return false;
    } else if (key == "force") {
      change.force = fields[1] == "1";
    } else if (key == "droppatient") {
      if (!UnescapeRecordValue(fields[1], change.dropPatient)) return false;
    } else if (key == "destpatient") {
      if (!UnescapeRecordValue(fields[1], change.destServerPatId)) return false;
    } else if (key == "deststudy") {
      if (!UnescapeRecordValue(fields[1], change.destStudyUid)) return false;
    } else {
      return false;
    }
  }
  if (!kind || !end) return false;
  if (change.kind == TSeriesChange::TKind::kMove) {
    if (change.destServerPatId.empty() || change.destStudyUid.empty()) return false;
    for (const TSeriesChange::TSeries& series : change.series)
      if (series.newUid.empty()) return false;
  }
  if (!change.dropPatient.empty() && change.kind != TSeriesChange::TKind::kDelete) return false;
  if (change.kind == TSeriesChange::TKind::kEdit) {
    // An edit sets at least one value, on a known row.
    if (!edit || change.values.empty() || change.studyUid.empty()) return false;
    if (!change.editsStudy && change.series.size() != 1) return false;
  } else if (edit || !change.values.empty()) {
    return false;
  }
  return true;
}

bool TSeriesChangeRecord::Begin(TStorageControler* storage, const TSeriesChange& change) {
  return file_.Begin(storage, "", kExtension, FormatSeriesChange(change));
}

void TSeriesChangeRecord::Done() { file_.Done(); }

// ---------------------------------------------------------------------------
// The steps

std::string CopySOPInstanceUID(const std::string& newSeriesUid, const std::string& sourceSopUid) {
  return DigestUID(TDigest::Of(TDigestKind::Sha256, newSeriesUid + "/" + sourceSopUid).Bytes());
}

bool DeleteSeriesToDeletedFolder(TDBInterface& db, TStorageControler* storage, const std::string& seriesId,
                                 const std::string& seriesUid, const std::string& folderUrl, bool force,
                                 TBufferedEventLog* log, const std::string& tag) {
  try {
    bool moved = storage && !folderUrl.empty() && storage->DeleteFile(folderUrl);
    if (!moved && storage && !folderUrl.empty()) {
      // A folder that is gone already (a delete cut short, then repeated)
      // counts as moved: its rows must not stay behind it.
      const std::string local = storage->GetLocalFileName(folderUrl);
      std::error_code error;
      moved = !local.empty() && !std::filesystem::exists(local, error) && !error;
    }
    bool rowsDeleted = false;
    if (moved || force) {
      // A move to another storage path that did not end may have left a
      // copy of the folder there, which nothing else would ever remove.
      if (storage && !folderUrl.empty()) {
        for (const std::string& other : storage->OtherPathURLs(folderUrl)) (void)storage->DeleteFile(other);
      }
      rowsDeleted = true;
      // Every instance row goes, however many: read again until none is left.
      while (rowsDeleted) {
        std::unique_ptr<TBaseDataList> rows =
            db.SelectByField("DICOMINSTAN", "dcm20000E", seriesUid, kPageRows);
        if (!rows || rows->GetCount() == 0) break;
        for (int i = 0; i < rows->GetCount() && rowsDeleted; ++i)
          rowsDeleted = db.DeleteDataset("DICOMINSTAN", Column(rows->GetItem(i), "id"));
      }
      if (rowsDeleted) rowsDeleted = db.DeleteDataset("DICOMSERIES", seriesId);
    }
    if (log) {
      if (!moved && rowsDeleted)
        log->Info(tag +
                  "Failed to move a dicom series to deleted folder, but DB datasets have been removed.");
      else if (!moved)
        log->Warning(tag + "Failed to move a dicom series to deleted folder.");
      else if (!rowsDeleted)
        log->Warning(tag + "Moved a dicom series to deleted folder, but deletion of DB datasets failed.");
    }
    return rowsDeleted;
  } catch (const std::exception& e) {
    if (log)
      log->Warning(tag + "Exception while moving a dicom series to deleted folder. Message: " + e.what());
    return false;
  }
}

bool DeleteStudyRowWithoutSeries(TDBInterface& db, const std::string& studyUid) {
  if (studyUid.empty() || db.SelectFirstByField("DICOMSERIES", "dcm20000D", studyUid)) return false;
  std::unique_ptr<TRepDataset> row = db.SelectFirstByField("STUDY", "dcm20000D", studyUid);
  return row && db.DeleteDataset("STUDY", row->GetItem(0).GetAsString());
}

const std::vector<std::string>& PatientKeeperTables() {
  // Visits and service episodes refer to their patient as orders do; a
  // patient deleted under them would leave them pointing at nothing.
  static const std::vector<std::string> tables = {
      "STUDY", "PATIENTINVITATION", "MPPS", "IMAGSERVREQU", "GPSPS", "GPPPS", "VISIT", "SERVICEPISOD"};
  return tables;
}

bool DeletePatientWithoutData(TDBInterface& db, const std::string& serverPatId) {
  if (serverPatId.empty()) return false;
  const TKeyHolds::THold hold = db.HoldKeys({PatientRowHoldKey(serverPatId)});
  for (const std::string& table : PatientKeeperTables()) {
    // A table this database's structure lacks keeps nothing.
    if (db.NewDataset(table) == nullptr) continue;
    if (db.RecordExists(table, {"serverpatid"}, {serverPatId})) return false;
  }
  return db.RecordExists("patients", {"id"}, {serverPatId}) && TPatientStore(db).DeletePatient(serverPatId);
}

bool CopySeriesToPatient(TDBInterface& db, TStorageControler& storage, TDicomDataset& destPatient,
                         const std::string& seriesUid, const std::string& newSeriesUid,
                         const std::string& destStudyUid, const std::string& callingAETitle,
                         const TStoreOptions& options, TBufferedEventLog* log, const std::string& tag,
                         const std::function<void(const TSaveDicomData&)>& copied) {
  try {
    std::unique_ptr<TBaseDataList> counted =
        db.OpenSQL("select count(*) from DICOMINSTAN where dcm20000E = :0", {seriesUid}, 1);
    const std::int64_t instances =
        counted && counted->GetCount() > 0 ? counted->GetItem(0).GetItem(0).GetAsInteger() : 0;
    bool failed = false;
    std::int64_t done = 0;
    // Copies filed into a study the archive holds take its study-level
    // attributes: the study stays one study, not the source's in part.
    const std::unique_ptr<TFileDicomDataset> studyObject = StoredStudyObject(db, storage, destStudyUid);
    // The source rows stay as they are while the copies are stored under
    // another series, so the pages neither repeat nor skip an instance.
    for (std::int64_t skip = 0;; skip += kPageRows) {
      std::unique_ptr<TBaseDataList> page = db.OpenSQL(
          "SELECT se.urlpath||i.filename as url, i.dcm080018 FROM DICOMINSTAN i inner join DICOMSERIES se on "
          "(i.dcm20000E = se.dcm20000E) where se.dcm20000E = :0 order by i.id rows " +
              std::to_string(skip + 1) + " to " + std::to_string(skip + kPageRows),
          {seriesUid}, kPageRows);
      const int count = page ? page->GetCount() : 0;
      for (int i = 0; i < count; ++i) {
        const std::string url = page->GetItem(i).GetItem(0).GetAsString();
        const std::string sop = CopySOPInstanceUID(newSeriesUid, page->GetItem(i).GetItem(1).GetAsString());
        // Its copy stored before a kill: the source file may be gone since.
        if (db.RecordExists("DICOMINSTAN", {"dcm080018"}, {sop})) {
          ++done;
          continue;
        }
        std::unique_ptr<TStream> file = storage.OpenFile(url);
        if (!file) {
          if (log) log->Warning(tag + "MoveDicomSeriesToNewPatient - Failed to load data. URL: " + url);
          failed = true;
          continue;
        }
        TFileDicomDataset dataset;
        dataset.LoadFileFromStream(*file);
        file.reset();
        // The destination's attributes are UTF-8: the copy is made UTF-8
        // first, so that no value ends up in a character set it is not in.
        ConvertDatasetToUTF8(dataset);
        dataset.SetSOPInstanceUID(sop);
        SetSingleValue(dataset, tags::StudyInstanceUID, destStudyUid);
        SetSingleValue(dataset, tags::SeriesInstanceUID, newSeriesUid);
        for (std::uint32_t tag :
             {tags::PatientID, tags::IssuerOfPatientID, tags::OtherPatientIDs, tags::OtherPatientIDsSequence})
          if (TDataElement* element = dataset.FindElement(tag)) element->Clear();
        dataset.Merge(destPatient, 1);
        if (studyObject) TakeStudyAttributes(dataset, *studyObject);
        THugeStream image;
        dataset.SaveFileToStream(image);
        image.SetPosition(0);
        TSaveDicomData save(db, storage, options);
        const TStoreResult result = save.SaveDicomFileData(image, callingAETitle);
        if (result.Stored()) {
          ++done;
          if (copied) copied(save);
        } else {
          if (log) {
            log->Warning(tag +
                         "MoveDicomSeriesToNewPatient - No success while storing data. Status message: " +
                         std::string(StoreOutcomeText(result.outcome)) +
                         ". SOP class UID: " + dataset.SOPClassUID() + ", SOP instance UID " + sop + ".");
          }
          failed = true;
        }
      }
      if (count < kPageRows) break;
    }
    if (!failed && done != instances) {
      if (log) {
        log->Warning(tag + "MoveDicomSeriesToNewPatient - Stored " + std::to_string(done) + " of " +
                     std::to_string(instances) + " instances of series " + seriesUid + ".");
      }
      failed = true;
    }
    return !failed;
  } catch (const std::exception& e) {
    if (log) log->Warning(tag + "MoveDicomSeriesToNewPatient - Exception. Message: " + e.what());
    return false;
  }
}

void DropSeriesCopies(TDBInterface& db, TStorageControler& storage, const std::string& newSeriesUid,
                      const std::string& destStudyUid, TBufferedEventLog* log, const std::string& tag) {
  if (std::unique_ptr<TRepDataset> row = db.SelectFirstByField("DICOMSERIES", "dcm20000E", newSeriesUid)) {
    (void)DeleteSeriesToDeletedFolder(db, &storage, row->GetItem(0).GetAsString(), newSeriesUid,
                                      Column(*row, "urlpath"), true, log, tag);
  }
  (void)DeleteStudyRowWithoutSeries(db, destStudyUid);
}

namespace {

bool IsDateOrTime(TValueRep vr) { return vr == VR_DA || vr == VR_TM; }

double DecodeDateOrTime(TValueRep vr, const std::string& text) {
  return vr == VR_DA ? TDateTimeDataElement::DecodeDate(text) : TDateTimeDataElement::DecodeTime(text);
}

// Times are entered to the second: finer digits a column or a file keeps
// of the same value do not make it another.
bool SameDateOrTime(TValueRep vr, double value, const std::string& text) {
  if (vr == VR_DA) return TDateTimeDataElement::EncodeDate(value) == text;
  return TDateTimeDataElement::EncodeTime(value).substr(0, 6) == text.substr(0, 6);
}

std::string WithoutTrailingSpaces(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Whether a loaded file holds every value of an edit.
bool HoldsEditValues(TDicomDataset& dataset, const std::vector<TSeriesChange::TEditValue>& values) {
  const TDicomCharsets charsets = GetDatasetCharsets(dataset);
  for (const TSeriesChange::TEditValue& v : values) {
    TDataElement* element = dataset.FindElement(v.tag);
    if (!element || element->GetValueCount() == 0) return false;
    const TValueRep vr = DataDictionary().GetValueRep(v.tag);
    if (IsDateOrTime(vr)) {
      if (!SameDateOrTime(vr, element->GetDateTime(0), v.text)) return false;
    } else if (WithoutTrailingSpaces(DecodeDicomString(element->GetString(0), vr, charsets)) !=
               WithoutTrailingSpaces(v.text)) {
      return false;
    }
  }
  return true;
}

}  // namespace

void ApplyEditValues(TFileDicomDataset& dataset, const std::vector<TSeriesChange::TEditValue>& values) {
  TDicomCharsets charsets = GetDatasetCharsets(dataset);
  const bool fits = std::all_of(values.begin(), values.end(), [&](const TSeriesChange::TEditValue& v) {
    const TValueRep vr = DataDictionary().GetValueRep(v.tag);
    return IsDateOrTime(vr) ||
           DecodeDicomString(EncodeDicomString(v.text, vr, charsets), vr, charsets) == v.text;
  });
  if (!fits) {
    ConvertDatasetToUTF8(dataset);
    charsets = GetDatasetCharsets(dataset);
  }
  for (const TSeriesChange::TEditValue& v : values) {
    TDataElement* element = dataset.FindElement(v.tag);
    if (!element) element = dataset.AddNewElement(v.tag);
    if (!element) continue;
    if (IsDateOrTime(DataDictionary().GetValueRep(v.tag))) {
      const double value = DecodeDateOrTime(DataDictionary().GetValueRep(v.tag), v.text);
      if (element->GetValueCount() > 0)
        element->SetDateTime(0, value);
      else
        element->AddDateTime(value);
    } else {
      const std::string encoded = EncodeDicomString(v.text, element->GetValueRep(), charsets);
      if (element->GetValueCount() > 0)
        element->SetString(0, encoded);
      else
        element->AddString(encoded);
    }
  }
}

// ---------------------------------------------------------------------------
// Finishing at start

namespace {

constexpr const char* kRecoveryTag = "[SeriesChange] ";

// Whether the edited row holds every value of the edit: the row is written
// before any file, so a row without them means no file was rewritten.
bool RowHoldsEditValues(TRepDataset& row, const std::vector<TSeriesChange::TEditValue>& values) {
  for (const TSeriesChange::TEditValue& v : values) {
    const TRepDataItem* item = row.FindItem("dcm" + TagToTagText(v.tag).substr(2));
    if (item == nullptr) continue;  // not a column of the row: only the files hold it
    if (!item->IsSet()) return false;
    const TValueRep vr = DataDictionary().GetValueRep(v.tag);
    if (IsDateOrTime(vr) ? !SameDateOrTime(vr, item->GetAsDateTime(), v.text)
                         : WithoutTrailingSpaces(item->GetAsString()) != WithoutTrailingSpaces(v.text))
      return false;
  }
  return true;
}

// Rewrites the files of one series that an interrupted edit did not reach:
// those without its values, and those whose row's size or digest does not
// describe them (a kill between a file's replacement and its row's update).
void FinishSeriesEdit(TDBInterface& db, TStorageControler& storage, const std::string& seriesUid,
                      const std::vector<TSeriesChange::TEditValue>& values, TBufferedEventLog* log) {
  for (std::int64_t skip = 0;; skip += kPageRows) {
    // Ordered by a column the rewrite leaves alone, so pages neither repeat
    // nor skip an instance.
    std::unique_ptr<TBaseDataList> page = db.OpenSQL(
        "SELECT se.urlpath||i.filename as url, i.dcm080018, i.filesize, i.filehash FROM DICOMINSTAN i inner "
        "join DICOMSERIES se on (i.dcm20000E = se.dcm20000E) where se.dcm20000E = :0 order by i.id rows " +
            std::to_string(skip + 1) + " to " + std::to_string(skip + kPageRows),
        {seriesUid}, kPageRows);
    const int count = page ? page->GetCount() : 0;
    for (int i = 0; i < count; ++i) {
      TBaseDataset& found = page->GetItem(i);
      const std::string url = found.GetItem(0).GetAsString();
      const std::string sop = found.GetItem(1).GetAsString();
      THugeStream bytes;
      bool rowMatches = false;
      if (!ReadInstanceFile(storage, url, found.GetItem(2), found.GetItem(3), bytes, rowMatches)) {
        if (log)
          log->Error(std::string(kRecoveryTag) + "Failed to load a file of an interrupted edit. URL: " + url);
        continue;
      }
      TFileDicomDataset dataset;
      dataset.LoadFileFromStream(bytes);
      if (rowMatches && HoldsEditValues(dataset, values)) continue;
      ApplyEditValues(dataset, values);
      THugeStream image;
      dataset.SaveFileToStream(image);
      image.SetPosition(0);
      if (!ReplaceInstanceFile(db, storage, seriesUid, sop, image) && log)
        log->Error(std::string(kRecoveryTag) +
                   "Failed to rewrite a file of an interrupted edit. URL: " + url);
    }
    if (count < kPageRows) break;
  }
}

// True when the edit rolled forward, false when it never reached its row.
bool FinishEdit(TDBInterface& db, TStorageControler& storage, const TSeriesChange& change,
                TBufferedEventLog* log) {
  const TSharedKeys::TAlone held = db.HoldAgainstStores({StudyHoldKey(change.studyUid)});
  std::unique_ptr<TRepDataset> row =
      change.editsStudy ? db.SelectFirstByField("STUDY", "dcm20000D", change.studyUid)
                        : db.SelectFirstByField("DICOMSERIES", "dcm20000E", change.series.front().uid);
  if (!row || !RowHoldsEditValues(*row, change.values)) return false;
  std::vector<std::string> series;
  for (const TSeriesChange::TSeries& s : change.series) series.push_back(s.uid);
  if (series.empty()) {
    std::unique_ptr<TBaseDataList> rows =
        db.OpenSQL("select dcm20000E from DICOMSERIES where dcm20000D = :0", {change.studyUid}, 100000);
    for (int i = 0; rows && i < rows->GetCount(); ++i)
      series.push_back(rows->GetItem(i).GetItem(0).GetAsString());
  }
  for (const std::string& uid : series) FinishSeriesEdit(db, storage, uid, change.values, log);
  return true;
}

void FinishChange(TDBInterface& db, TStorageControler& storage, const TSeriesChange& change,
                  const TStoreOptions& options, TBufferedEventLog* log) {
  // Held as the live change held them: the background services that move
  // or remove series may run already.
  std::vector<std::string> keys{StudyHoldKey(change.studyUid)};
  if (change.kind == TSeriesChange::TKind::kMove && change.destStudyUid != change.studyUid)
    keys.push_back(StudyHoldKey(change.destStudyUid));
  const TSharedKeys::TAlone held = db.HoldAgainstStores(std::move(keys));
  std::unique_ptr<TDicomDataset> destPatient;
  if (change.kind == TSeriesChange::TKind::kMove) destPatient = AnsweredRecord(db, change.destServerPatId);
  for (const TSeriesChange::TSeries& series : change.series) {
    std::unique_ptr<TRepDataset> row = db.SelectFirstByField("DICOMSERIES", "dcm20000E", series.uid);
    if (!row) {
      // Its rows went; a folder that no row names any more follows them
      // (its move to DELETE may not have reached the disk).
      if (!series.urlPath.empty() && !db.RecordExists("DICOMSERIES", {"urlpath"}, {series.urlPath})) {
        const std::string local = storage.GetLocalFileName(series.urlPath);
        std::error_code error;
        if (!local.empty() && std::filesystem::is_directory(local, error))
          (void)storage.DeleteFile(series.urlPath);
      }
      continue;
    }
    const std::string id = row->GetItem(0).GetAsString();
    const std::string url = Column(*row, "urlpath");
    if (change.kind == TSeriesChange::TKind::kDelete) {
      (void)DeleteSeriesToDeletedFolder(db, &storage, id, series.uid, url, change.force, log, kRecoveryTag);
      continue;
    }
    const bool copied =
        destPatient && CopySeriesToPatient(db, storage, *destPatient, series.uid, series.newUid,
                                           change.destStudyUid, series.aeTitle, options, log, kRecoveryTag);
    if (copied) {
      (void)DeleteSeriesToDeletedFolder(db, &storage, id, series.uid, url, false, log, kRecoveryTag);
    } else {
      if (log) {
        log->Error(std::string(kRecoveryTag) + "The series " + series.uid +
                   " could not be copied to the patient of an interrupted move; it stays where it was.");
      }
      DropSeriesCopies(db, storage, series.newUid, change.destStudyUid, log, kRecoveryTag);
    }
  }
  (void)DeleteStudyRowWithoutSeries(db, change.studyUid);
  // The patient of removed old data goes with it, as the live removal
  // would have deleted it right after the study row.
  if (!change.dropPatient.empty()) (void)DeletePatientWithoutData(db, change.dropPatient);
}

}  // namespace

void FinishSeriesChanges(TDBInterface& db, TStorageControler& storage, const TStoreOptions& options,
                         TBufferedEventLog* log) {
  // A record of another kind that was never whole goes too: its change
  // never began either.
  archive::detail::ForEachLeftChangeRecord(
      storage, kExtension, ".part", [&](const std::string& path, bool read, const std::string& text) {
        TSeriesChange change;
        if (!read || !ParseSeriesChange(text, change)) {
          if (log)
            log->Warning(std::string(kRecoveryTag) + "Removed a change record that reads as none: \"" + path +
                         "\"");
          return true;
        }
        try {
          if (change.kind == TSeriesChange::TKind::kEdit) {
            const bool forward = FinishEdit(db, storage, change, log);
            if (log) {
              log->Info(
                  std::string(kRecoveryTag) +
                  (forward ? "Finished an interrupted edit of "
                           : "Dropped an interrupted edit that changed nothing, of ") +
                  (change.editsStudy ? "study " + change.studyUid : "series " + change.series.front().uid) +
                  ".");
            }
            return true;
          }
          FinishChange(db, storage, change, options, log);
          if (log) {
            log->Info(std::string(kRecoveryTag) +
                      (change.kind == TSeriesChange::TKind::kMove
                           ? "Finished an interrupted move of study "
                           : "Finished an interrupted delete of study ") +
                      change.studyUid + " (" + std::to_string(change.series.size()) + " series).");
          }
          return true;
        } catch (const std::exception& e) {
          if (log) {
            log->Warning(
                std::string(kRecoveryTag) +
                "Unable to finish an interrupted change; its record stays for the next start. Record: \"" +
                path + "\", message: " + e.what());
          }
          return false;
        }
      });
}
