/*
 * Keeps an on-disk record of a patient change that has many steps, and finishes the file rewrites
 * that an ended process left half done. The record is plain text: one function formats it, another
 * parses it strictly, and a walk over the change folder hands each parsed record to a callback
 * whose answer decides whether the record goes. For file changes that callback compares the digest
 * in the record with the patient's row, takes the values from the row and pages through the
 * patient's instances. Each file is rewritten in memory and replaced only when the result or its
 * row differs, so a finish that is itself interrupted can simply run again.
 */
#include "archive/PatientChange.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <sstream>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "archive/InstanceFileRewrite.h"
#include "archive/detail/ChangeRecordFile.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "host/HugeStream.h"
#include "host/Log.h"
#include "platform/Stream.h"
#include "store/StorageControler.h"

using archive::detail::EscapeRecordValue;
using archive::detail::RecordFields;
using archive::detail::RowText;
using archive::detail::UnescapeRecordValue;

namespace {

constexpr const char* kExtension = ".patient";
constexpr const char* kFirstLine = "patient change 1";
constexpr const char* kTag = "[PatientChange] ";
// Serves both as the size of a query page and as the test for the last one, so the query and the
// loop's end must use the same number.
constexpr int kPageRows = 1000;

// A deep copy of the top-level elements, each cloned with what it holds, so that conversions and
// removals on the copy leave the source as it was.
std::unique_ptr<TDicomDataset> CopyOf(const TDicomDataset& source) {
  auto copy = std::make_unique<TDicomDataset>();
  for (int i = 0; i < source.GetCount(); ++i) copy->AddElement(source.GetElement(i).Clone());
  return copy;
}

// True when every text value of `a` equals that of `b`, items included.
bool SameTexts(TDicomDataset& a, TDicomDataset& b) {
  // The comparison runs one way: an element that only `b` has goes unnoticed. That is enough here,
  // because `b` is made from a copy of `a`. Values that are neither text nor sequences are
  // compared by their count alone.
  for (int i = 0; i < a.GetCount(); ++i) {
    TDataElement& left = a.GetElement(i);
    // A conversion may change this element itself, so comparing it would report a difference where
    // no text was lost.
    if (left.GetTag() == tags::SpecificCharacterSet) continue;
    TDataElement* right = b.FindElement(left.GetTag());
    if (right == nullptr || right->GetValueCount() != left.GetValueCount()) return false;
    const bool sequence = dynamic_cast<TSequenceDataElement*>(&left) != nullptr;
    for (int k = 0; k < left.GetValueCount(); ++k) {
      if (sequence) {
        if (!SameTexts(left.GetItem(k), right->GetItem(k))) return false;
      } else if (dynamic_cast<TStringDataElement*>(&left) != nullptr &&
                 left.GetString(k) != right->GetString(k)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The record

std::string FormatPatientChange(const TPatientChange& change) {
  // Tabs separate fields and line ends separate entries, which is why free values are escaped. A
  // file change of patient 42 gives the lines "patient change 1", "kind, files", "patient, 42",
  // "record, digest" and "end", with a tab where a comma stands here.
  std::string text = std::string(kFirstLine) + "\n";
  text += std::string("kind\t") + (change.kind == TPatientChange::TKind::kFiles ? "files" : "idfix") + "\n";
  text += "patient\t" + EscapeRecordValue(change.serverPatId) + "\n";
  if (change.kind == TPatientChange::TKind::kFiles) {
    text += "record\t" + EscapeRecordValue(change.recordDigest) + "\n";
  } else {
    text += "shared\t" + EscapeRecordValue(change.sharedId.PatientID) + "\t" +
            EscapeRecordValue(change.sharedId.IssuerOfPatientID) + "\n";
  }
  // A record is renamed into place only once whole; the last line still
  // tells a record cut short by a damaged disk from a whole one.
  text += "end\n";
  return text;
}

// Accepts the entries between the first line and "end" in any order, and a repeated key overwrites
// the earlier value. When the answer is false, `change` may be partly filled and must not be used.
bool ParsePatientChange(const std::string& text, TPatientChange& change) {
  change = {};
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kFirstLine) return false;
  bool kind = false;
  bool end = false;
  bool shared = false;
  while (std::getline(lines, line)) {
    // Nothing may follow the end mark, not even an empty line.
    if (end) return false;
    const std::vector<std::string> fields = RecordFields(line);
    const std::string& key = fields[0];
    if (key == "end" && fields.size() == 1) {
      end = true;
    } else if (key == "kind" && fields.size() == 2) {
      if (fields[1] != "files" && fields[1] != "idfix") return false;
      change.kind = fields[1] == "files" ? TPatientChange::TKind::kFiles : TPatientChange::TKind::kIDFix;
      kind = true;
    } else if (key == "patient" && fields.size() == 2) {
      if (!UnescapeRecordValue(fields[1], change.serverPatId)) return false;
    } else if (key == "record" && fields.size() == 2) {
      if (!UnescapeRecordValue(fields[1], change.recordDigest)) return false;
    } else if (key == "shared" && fields.size() == 3) {
      if (!UnescapeRecordValue(fields[1], change.sharedId.PatientID) ||
          !UnescapeRecordValue(fields[2], change.sharedId.IssuerOfPatientID))
        return false;
      shared = true;
    } else {
      // An unknown key or a wrong number of fields refuses the whole record, so a line cut in the
      // middle, such as "en" for "end", is not skipped.
      return false;
    }
  }
  // The entries must fit the kind: a file change needs a digest and no shared pair, an ID change
  // needs a shared pair with a patient ID and no digest. The issuer may be empty.
  if (!kind || !end || change.serverPatId.empty()) return false;
  if (change.kind == TPatientChange::TKind::kFiles) return !change.recordDigest.empty() && !shared;
  return shared && !change.sharedId.PatientID.empty() && change.recordDigest.empty();
}

bool TPatientChangeRecord::Begin(TStorageControler* storage, const TPatientChange& change) {
  // Its name sorts with those of series changes, in the order the changes
  // began; the mark tells the two kinds apart at a glance.
  return file_.Begin(storage, "p", kExtension, FormatPatientChange(change));
}

void TPatientChangeRecord::Done() { file_.Done(); }

void FinishLeftPatientChanges(TStorageControler& storage, TPatientChange::TKind kind,
                              const std::function<bool(const TPatientChange&)>& finish,
                              TBufferedEventLog* log) {
  // The callback's answer decides the record's fate: true lets it go, false keeps it for the next
  // start.
  archive::detail::ForEachLeftChangeRecord(
      storage, kExtension, std::string(kExtension) + ".part",
      [&](const std::string& path, bool read, const std::string& text) {
        TPatientChange change;
        if (!read || !ParsePatientChange(text, change)) {
          if (log)
            log->Warning(std::string(kTag) + "Removed a change record that reads as none: \"" + path + "\"");
          return true;
        }
        // Both kinds lie in the same folder under the same extension, so a record of the other
        // kind is left for the call that asks for it.
        if (change.kind != kind) return false;
        // An exception is caught per record, so that one patient's failure does not keep the
        // records after it from being finished.
        try {
          return finish(change);
        } catch (const std::exception& e) {
          if (log) {
            log->Warning(std::string(kTag) + "Unable to finish an interrupted change of patient " +
                         change.serverPatId + "; its record stays for the next start. Record: \"" + path +
                         "\", message: " + e.what());
          }
          return false;
        }
      });
}

// ---------------------------------------------------------------------------
// The patient's files

std::unique_ptr<TDicomDataset> PatientFileValues(const TDicomDataset& record) {
  // Works on a copy, since the caller's record must keep the marks of its row.
  std::unique_ptr<TDicomDataset> values = CopyOf(record);
  for (std::uint32_t tag :
       {tags::SpecificCharacterSet, tags::ServerPatientID, tags::OtherPatientIDsSequence}) {
    if (TDataElement* element = values->FindElement(tag)) values->RemoveElement(element);
  }
  values->RemoveEmptyElements();
  // The old character set element was removed above, so this is the only one, and it declares the
  // values as UTF-8 for the conversions that follow.
  values->AddNewElement(tags::SpecificCharacterSet)->AddString("ISO_IR 192");
  return values;
}

// Finds out by a round trip whether the file's character set can hold the values: they are
// converted into it and back, and the texts compared. "Müller" survives this in a Latin-1 file,
// which keeps its character set; a Cyrillic name does not, so the whole file becomes UTF-8.
void ApplyPatientFileValues(TFileDicomDataset& dataset, const TDicomDataset& values) {
  if (TDataElement* sequence = dataset.FindElement(tags::OtherPatientIDsSequence))
    dataset.RemoveElement(sequence);
  std::unique_ptr<TDicomDataset> original = CopyOf(values);
  std::unique_ptr<TDicomDataset> converted = CopyOf(values);
  ConvertDatasetFromUTF8(*converted, dataset.FindElement(tags::SpecificCharacterSet));
  std::unique_ptr<TDicomDataset> back = CopyOf(*converted);
  ConvertDatasetToUTF8(*back);
  const TDicomCharsets fileSets = GetDatasetCharsets(dataset);
  const TDicomCharsets convertedSets = GetDatasetCharsets(*converted);
  // Equal texts are not enough: if the conversion ended in other character sets than the file
  // declares, merging its bytes would make the file misread them. The order of the sets counts
  // too.
  const bool sameSet =
      fileSets.size() == convertedSets.size() &&
      std::equal(fileSets.begin(), fileSets.end(), convertedSets.begin(),
                 [](const TDicomCharset& a, const TDicomCharset& b) { return a.IconvName == b.IconvName; });
  if (dataset.FindElement(tags::SpecificCharacterSet) != nullptr && sameSet && SameTexts(*original, *back)) {
    // Without the mark the merge leaves the file's own character set element alone.
    if (TDataElement* mark = converted->FindElement(tags::SpecificCharacterSet))
      converted->RemoveElement(mark);
    dataset.Merge(*converted, 1);
  } else if (dataset.FindElement(tags::SpecificCharacterSet) == nullptr && SameTexts(*original, *back) &&
             converted->FindElement(tags::SpecificCharacterSet) == nullptr) {
    // Plain ASCII into a file without a character set.
    dataset.Merge(*converted, 1);
  } else {
    // The file's existing texts must be converted before the UTF-8 values are merged, or one
    // dataset would hold texts in two encodings.
    ConvertDatasetToUTF8(dataset);
    if (TDataElement* mark = original->FindElement(tags::SpecificCharacterSet)) original->RemoveElement(mark);
    dataset.Merge(*original, 1);
  }
}

namespace {

// Rewrites the files of the patient that do not hold the values, or whose
// row does not describe them.
void FinishPatientFiles(TDBInterface& db, TStorageControler& storage, const std::string& serverPatId,
                        const TDicomDataset& values, TBufferedEventLog* log) {
  // ROWS counts from 1 and includes both ends: skip 0 reads rows 1 to 1000, skip 1000 reads rows
  // 1001 to 2000.
  for (std::int64_t skip = 0;; skip += kPageRows) {
    // Ordered by a column the rewrite leaves alone, so pages neither repeat
    // nor skip an instance.
    std::unique_ptr<TBaseDataList> page = db.OpenSQL(
        "SELECT se.urlpath||i.filename, i.dcm20000E, i.dcm080018, i.filesize, i.filehash FROM DICOMINSTAN i "
        "JOIN DICOMSERIES se ON (se.dcm20000E = i.dcm20000E) JOIN STUDY st ON (st.dcm20000D = se.dcm20000D) "
        "WHERE st.serverpatid = :0 ORDER BY i.id ROWS " +
            std::to_string(skip + 1) + " TO " + std::to_string(skip + kPageRows),
        {serverPatId}, kPageRows);
    const int count = page ? page->GetCount() : 0;
    for (int i = 0; i < count; ++i) {
      TBaseDataset& found = page->GetItem(i);
      const std::string url = found.GetItem(0).GetAsString();
      THugeStream bytes;
      bool rowMatches = false;
      if (!ReadInstanceFile(storage, url, found.GetItem(3), found.GetItem(4), bytes, rowMatches)) {
        if (log)
          log->Error(std::string(kTag) + "Failed to load a file of an interrupted change. URL: " + url);
        continue;
      }
      TFileDicomDataset dataset;
      dataset.LoadFileFromStream(bytes);
      ApplyPatientFileValues(dataset, values);
      THugeStream image;
      dataset.SaveFileToStream(image);
      // A file the change rewrote reads back as the same bytes.
      if (rowMatches && image.GetSize() == bytes.GetSize()) {
        image.SetPosition(0);
        bytes.SetPosition(0);
        if (GetStreamSHA256(image) == GetStreamSHA256(bytes)) continue;
      }
      // Saving or hashing has moved the stream's position, and the replacement has to read the
      // image from its start.
      image.SetPosition(0);
      if (!ReplaceInstanceFile(db, storage, found.GetItem(1).GetAsString(), found.GetItem(2).GetAsString(),
                               image) &&
          log)
        log->Error(std::string(kTag) + "Failed to rewrite a file of an interrupted change. URL: " + url);
    }
    // A short page is the last one. With exactly 2000 instances a third query finds none and ends
    // the loop, as does a query that returns no list.
    if (count < kPageRows) break;
  }
}

}  // namespace

void FinishPatientFileChanges(TDBInterface& db, TStorageControler& storage, TBufferedEventLog* log) {
  FinishLeftPatientChanges(
      storage, TPatientChange::TKind::kFiles,
      [&](const TPatientChange& change) {
        std::unique_ptr<TRepDataset> row = db.GetDatasetByID("patients", change.serverPatId);
        TRepDataItem* blob = row ? row->FindItem("dicomdataset") : nullptr;
        // A missing row, or a record column that is absent or not set, counts as not reached, just
        // like a different digest.
        const bool reached =
            blob != nullptr && blob->IsSet() && GetStreamSHA256(blob->GetAsBlob()) == change.recordDigest;
        if (reached) {
          // The change record holds no patient values, only their digest; the match above shows
          // that the row's record is the one the change wrote, so the values can be taken from
          // there.
          std::unique_ptr<TDicomDataset> record = DicomDatasetFromBlob(*row, "dicomdataset");
          FinishPatientFiles(db, storage, change.serverPatId, *PatientFileValues(*record), log);
        }
        if (log) {
          log->Info(std::string(kTag) +
                    (reached ? "Finished the interrupted rewrite of the files of patient "
                             : "Dropped an interrupted rewrite that changed no file, of patient ") +
                    change.serverPatId + ".");
        }
        return true;
      },
      log);
}
