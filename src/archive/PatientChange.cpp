#include "archive/PatientChange.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <sstream>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "archive/InstanceFileRewrite.h"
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
#include "platform/FileSync.h"
#include "platform/Stream.h"
#include "store/StorageControler.h"

using archive::detail::RowText;

namespace {

constexpr const char* kExtension = ".patient";
constexpr const char* kPartExtension = ".part";
constexpr const char* kFirstLine = "patient change 1";
constexpr const char* kTag = "[PatientChange] ";
constexpr int kPageRows = 1000;

// Values are single lines of tab-separated fields: the few characters that
// would break that are percent-escaped.
std::string Escape(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (char c : value) {
    if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
      text += '%';
      text += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
      text += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      text += c;
    }
  }
  return text;
}

bool Unescape(const std::string& text, std::string& value) {
  value.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      value += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return false;
    value += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, std::string& text) {
  text.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Sorts in the order the changes began, with the records of series changes.
std::string NewRecordName() {
  static std::atomic<std::uint64_t> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "-p" +
         std::to_string(counter.fetch_add(1));
}

std::unique_ptr<TDicomDataset> CopyOf(const TDicomDataset& source) {
  auto copy = std::make_unique<TDicomDataset>();
  for (int i = 0; i < source.GetCount(); ++i) copy->AddElement(source.GetElement(i).Clone());
  return copy;
}

// True when every text value of `a` equals that of `b`, items included.
bool SameTexts(TDicomDataset& a, TDicomDataset& b) {
  for (int i = 0; i < a.GetCount(); ++i) {
    TDataElement& left = a.GetElement(i);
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
  std::string text = std::string(kFirstLine) + "\n";
  text += std::string("kind\t") + (change.kind == TPatientChange::TKind::kFiles ? "files" : "idfix") + "\n";
  text += "patient\t" + Escape(change.serverPatId) + "\n";
  if (change.kind == TPatientChange::TKind::kFiles) {
    text += "record\t" + Escape(change.recordDigest) + "\n";
  } else {
    text += "shared\t" + Escape(change.sharedId.PatientID) + "\t" +
            Escape(change.sharedId.IssuerOfPatientID) + "\n";
  }
  // A record is renamed into place only once whole; the last line still
  // tells a record cut short by a damaged disk from a whole one.
  text += "end\n";
  return text;
}

bool ParsePatientChange(const std::string& text, TPatientChange& change) {
  change = {};
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kFirstLine) return false;
  bool kind = false;
  bool end = false;
  bool shared = false;
  while (std::getline(lines, line)) {
    if (end) return false;
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    const std::string& key = fields[0];
    if (key == "end" && fields.size() == 1) {
      end = true;
    } else if (key == "kind" && fields.size() == 2) {
      if (fields[1] != "files" && fields[1] != "idfix") return false;
      change.kind = fields[1] == "files" ? TPatientChange::TKind::kFiles : TPatientChange::TKind::kIDFix;
      kind = true;
    } else if (key == "patient" && fields.size() == 2) {
      if (!Unescape(fields[1], change.serverPatId)) return false;
    } else if (key == "record" && fields.size() == 2) {
      if (!Unescape(fields[1], change.recordDigest)) return false;
    } else if (key == "shared" && fields.size() == 3) {
      if (!Unescape(fields[1], change.sharedId.PatientID) ||
          !Unescape(fields[2], change.sharedId.IssuerOfPatientID))
        return false;
      shared = true;
    } else {
      return false;
    }
  }
  if (!kind || !end || change.serverPatId.empty()) return false;
  if (change.kind == TPatientChange::TKind::kFiles) return !change.recordDigest.empty() && !shared;
  return shared && !change.sharedId.PatientID.empty() && change.recordDigest.empty();
}

bool TPatientChangeRecord::Begin(TStorageControler* storage, const TPatientChange& change) {
  Done();
  const std::string folder = storage ? storage->ChangeFolder() : std::string();
  if (folder.empty()) return true;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    std::filesystem::create_directories(folder, error);
    if (error || !platform::SyncFolder(std::filesystem::path(folder).parent_path().string())) return false;
  }
  const std::string path = folder + "/" + NewRecordName() + kExtension;
  const std::string part = path + kPartExtension;
  TFileDescriptor fd(::open(part.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) return false;
  // Locked before it gets its name: a start of another process on the same
  // store never takes the record of a change that still runs.
  const bool written = ::flock(fd.Get(), LOCK_EX) == 0 && WriteAll(fd.Get(), FormatPatientChange(change)) &&
                       platform::SyncFileData(fd.Get()) && ::rename(part.c_str(), path.c_str()) == 0;
  if (!written) {
    ::unlink(part.c_str());
    return false;
  }
  path_ = path;
  fd_ = std::move(fd);
  if (!platform::SyncFolder(folder)) {
    Done();
    return false;
  }
  return true;
}

void TPatientChangeRecord::Done() {
  // No flush: a record that comes back after a power loss names a change
  // already made, and finishing it again changes nothing.
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  fd_.Reset();
}

void FinishLeftPatientChanges(TStorageControler& storage, TPatientChange::TKind kind,
                              const std::function<bool(const TPatientChange&)>& finish,
                              TBufferedEventLog* log) {
  const std::string folder = storage.ChangeFolder();
  std::error_code error;
  if (folder.empty() || !std::filesystem::is_directory(folder, error)) return;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_regular_file(error) && !entry.is_symlink(error)) names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const bool part = name.ends_with(std::string(kExtension) + kPartExtension);
    if (!part && !name.ends_with(kExtension)) continue;
    const std::string path = folder + "/" + name;
    TFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // A change that still runs in another process holds its record.
    if (!fd || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (part) {
      // Never whole: its change never began.
      ::unlink(path.c_str());
      continue;
    }
    std::string text;
    TPatientChange change;
    if (!ReadAll(fd.Get(), text) || !ParsePatientChange(text, change)) {
      if (log)
        log->Warning(std::string(kTag) + "Removed a change record that reads as none: \"" + path + "\"");
      ::unlink(path.c_str());
      continue;
    }
    if (change.kind != kind) continue;
    try {
      if (finish(change)) ::unlink(path.c_str());
    } catch (const std::exception& e) {
      if (log) {
        log->Warning(std::string(kTag) + "Unable to finish an interrupted change of patient " +
                     change.serverPatId + "; its record stays for the next start. Record: \"" + path +
                     "\", message: " + e.what());
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The patient's files

std::unique_ptr<TDicomDataset> PatientFileValues(const TDicomDataset& record) {
  std::unique_ptr<TDicomDataset> values = CopyOf(record);
  for (std::uint32_t tag :
       {tags::SpecificCharacterSet, tags::ServerPatientID, tags::OtherPatientIDsSequence}) {
    if (TDataElement* element = values->FindElement(tag)) values->RemoveElement(element);
  }
  values->RemoveEmptyElements();
  values->AddNewElement(tags::SpecificCharacterSet)->AddString("ISO_IR 192");
  return values;
}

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
  const bool sameSet =
      fileSets.size() == convertedSets.size() &&
      std::equal(fileSets.begin(), fileSets.end(), convertedSets.begin(),
                 [](const TDicomCharset& a, const TDicomCharset& b) { return a.IconvName == b.IconvName; });
  if (dataset.FindElement(tags::SpecificCharacterSet) != nullptr && sameSet && SameTexts(*original, *back)) {
    if (TDataElement* mark = converted->FindElement(tags::SpecificCharacterSet))
      converted->RemoveElement(mark);
    dataset.Merge(*converted, 1);
  } else if (dataset.FindElement(tags::SpecificCharacterSet) == nullptr && SameTexts(*original, *back) &&
             converted->FindElement(tags::SpecificCharacterSet) == nullptr) {
    // Plain ASCII into a file without a character set.
    dataset.Merge(*converted, 1);
  } else {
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
      std::unique_ptr<TStream> file = storage.OpenFile(url);
      if (!file) {
        if (log)
          log->Error(std::string(kTag) + "Failed to load a file of an interrupted change. URL: " + url);
        continue;
      }
      THugeStream bytes;
      bytes.CopyFrom(*file, TStream::kWholeStream);
      file.reset();
      bytes.SetPosition(0);
      const std::string hash = found.GetItem(4).IsSet() ? found.GetItem(4).GetAsString() : std::string();
      const bool rowMatches = found.GetItem(3).IsSet() &&
                              found.GetItem(3).GetAsInteger() == bytes.GetSize() &&
                              (hash.empty() || hash == GetStreamSHA256(bytes));
      bytes.SetPosition(0);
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
      image.SetPosition(0);
      if (!ReplaceInstanceFile(db, storage, found.GetItem(1).GetAsString(), found.GetItem(2).GetAsString(),
                               image) &&
          log)
        log->Error(std::string(kTag) + "Failed to rewrite a file of an interrupted change. URL: " + url);
    }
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
        const bool reached =
            blob != nullptr && blob->IsSet() && GetStreamSHA256(blob->GetAsBlob()) == change.recordDigest;
        if (reached) {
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
