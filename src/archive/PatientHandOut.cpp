#include "archive/PatientHandOut.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "archive/DatasetDBMap.h"
#include "archive/DicomDBQuery.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/DatasetFill.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TransferSyntax.h"
#include "dicom/dictionary/Tags.h"
#include "host/HugeStream.h"
#include "platform/Stream.h"
#include "platform/Text.h"

namespace {

constexpr std::array<std::uint32_t, 4> kIdentifierTags = {
    tags::PatientID, tags::IssuerOfPatientID, tags::OtherPatientIDs, tags::OtherPatientIDsSequence};

bool IsIdentifier(std::uint32_t tag) {
  return std::find(kIdentifierTags.begin(), kIdentifierTags.end(), tag) != kIdentifierTags.end();
}

// What the patient was at the time of the study: each object keeps its own.
bool DescribesStudyTime(std::uint32_t tag) {
  static constexpr std::uint32_t kTags[] = {
      tags::AdmittingDiagnosesDescription,
      0x00081084,  // Admitting Diagnoses Code Sequence
      tags::PatientAge,
      tags::PatientSize,
      0x00101021,  // Patient's Size Code Sequence
      tags::PatientWeight,
      tags::Occupation,
      tags::SmokingStatus,
      tags::AdditionalPatientHistory,
      tags::PregnancyStatus,
      tags::LastMenstrualDate,
  };
  return std::find(std::begin(kTags), std::end(kTags), tag) != std::end(kTags);
}

// The record's attributes that an object takes.
bool IsHandedOut(std::uint32_t tag) {
  return tag != tags::SpecificCharacterSet && !IsIdentifier(tag) && !DescribesStudyTime(tag);
}

bool HoldsValue(TDataElement* element) {
  if (element == nullptr || element->GetValueCount() == 0) return false;
  if (element->GetValueRep() == VR_SQ) return true;
  for (int i = 0; i < element->GetValueCount(); ++i)
    if (!platform::Trim(element->GetString(i)).empty()) return true;
  return false;
}

bool SameItem(const TDicomDataset& a, const TDicomDataset& b);

bool SameElement(TDataElement& a, TDataElement& b) {
  if (a.GetValueCount() != b.GetValueCount()) return false;
  for (int i = 0; i < a.GetValueCount(); ++i) {
    if (a.GetValueRep() == VR_SQ) {
      if (b.GetValueRep() != VR_SQ || !SameItem(a.GetItem(i), b.GetItem(i))) return false;
    } else if (platform::Trim(a.GetString(i)) != platform::Trim(b.GetString(i))) {
      return false;
    }
  }
  return true;
}

bool SameItem(const TDicomDataset& a, const TDicomDataset& b) {
  int matched = 0;
  for (int i = 0; i < a.GetCount(); ++i) {
    TDataElement& element = a.GetElement(i);
    const bool held = HoldsValue(&element);
    TDataElement* other = b.FindElement(element.GetTag());
    if (held != HoldsValue(other)) return false;
    if (!held) continue;
    if (!SameElement(element, *other)) return false;
    ++matched;
  }
  int held = 0;
  for (int i = 0; i < b.GetCount(); ++i) held += HoldsValue(&b.GetElement(i)) ? 1 : 0;
  return held == matched;
}

// Text that reads the same in every character set a file may name: no
// byte beyond ASCII and no escape sequence.
bool IsPlainText(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) >= 0x80 || c == '\x1B'; });
}

bool IsPlainElement(TDataElement& element) {
  for (int i = 0; i < element.GetValueCount(); ++i) {
    if (element.GetValueRep() == VR_SQ) {
      const TDicomDataset& item = element.GetItem(i);
      for (int j = 0; j < item.GetCount(); ++j)
        if (!IsPlainElement(item.GetElement(j))) return false;
    } else if (!IsPlainText(element.GetString(i))) {
      return false;
    }
  }
  return true;
}

// True when the attributes compared (the record's handed-out ones and
// the identifiers) hold plain text in `dataset`.
bool ComparedArePlain(const TDicomDataset& record, const TDicomDataset& dataset) {
  for (std::uint32_t tag : kIdentifierTags) {
    if (TDataElement* element = dataset.FindElement(tag); element != nullptr && !IsPlainElement(*element))
      return false;
  }
  for (int i = 0; i < record.GetCount(); ++i) {
    const std::uint32_t tag = record.GetElement(i).GetTag();
    if (!IsHandedOut(tag)) continue;
    if (TDataElement* element = dataset.FindElement(tag); element != nullptr && !IsPlainElement(*element))
      return false;
  }
  return true;
}

bool RecordIsPlain(const TDicomDataset& record) {
  for (int i = 0; i < record.GetCount(); ++i) {
    TDataElement& element = record.GetElement(i);
    if (element.GetTag() != tags::SpecificCharacterSet && !IsPlainElement(element)) return false;
  }
  return true;
}

// `values` holds the object's patient attributes as UTF-8 text.
bool Agrees(const TDicomDataset& record, const TDicomDataset& values) {
  for (std::uint32_t tag : kIdentifierTags) {
    TDataElement* wanted = record.FindElement(tag);
    TDataElement* held = values.FindElement(tag);
    const bool wantedHeld = HoldsValue(wanted);
    if (wantedHeld != HoldsValue(held)) return false;
    if (!wantedHeld) continue;
    if (tag == tags::OtherPatientIDsSequence) {
      // The object's own items name the types of the identifiers they
      // hold; an item without a type is incomplete.
      std::unique_ptr<TDataElement> expected = wanted->Clone();
      AdoptTypesOfPatientID(*expected, held);
      if (!SameElement(*expected, *held)) return false;
    } else if (!SameElement(*wanted, *held)) {
      return false;
    }
  }
  for (int i = 0; i < record.GetCount(); ++i) {
    TDataElement& wanted = record.GetElement(i);
    if (!IsHandedOut(wanted.GetTag()) || !HoldsValue(&wanted)) continue;
    TDataElement* held = values.FindElement(wanted.GetTag());
    if (held == nullptr || !SameElement(wanted, *held)) return false;
  }
  return true;
}

// How a read of a file's first elements ended.
enum class THeadEnd { LaterGroup, EndOfStream, Unreadable };

// Reads a file's elements up to its patient groups (the groups up to
// 0010) into `head` and leaves the stream behind them. Unreadable for a
// file this cannot split: no meta information, a deflated dataset, or
// elements that cannot be read.
THeadEnd ReadHeadElements(TStream& stream, TFileDicomDataset& head, std::int64_t& datasetStart) {
  stream.SetPosition(0);
  if (!head.ParseMetaHeader(stream)) return THeadEnd::Unreadable;
  const TTransferSyntax ts = head.TransferSyntax();
  if (ts == TDeflatedExplicitVRLittleEndian || ts == TJPIPReferencedDeflate) return THeadEnd::Unreadable;
  datasetStart = stream.GetPosition();
  for (;;) {
    const std::int64_t position = stream.GetPosition();
    std::uint8_t bytes[2];
    if (stream.Read(bytes, 2) < 2) return THeadEnd::EndOfStream;
    stream.SetPosition(position);
    const int group = IsBigEndianSyntax(ts) ? (bytes[0] << 8 | bytes[1]) : (bytes[1] << 8 | bytes[0]);
    if (group > 0x0010) return THeadEnd::LaterGroup;
    head.ReadElements(stream, ts, false, group);
    if (head.Status() == TDicomDataset::kReadStopped || head.Status() == TDicomDataset::kElementError)
      return THeadEnd::Unreadable;
    if (stream.GetPosition() == position) return THeadEnd::Unreadable;
  }
}

// True when the meta information in `bytes` ends at `datasetStart` as its
// group length tells: a meta information cut by the end of the bytes stops
// early without a fault of the file's own.
bool MetaEndsAt(std::span<const std::uint8_t> bytes, std::int64_t datasetStart) {
  // Preamble, "DICM", then (0002,0000) UL of length 4.
  constexpr std::size_t kGroupLength = TFileDicomDataset::kPreambleSize + 4;
  constexpr std::uint8_t kElement[] = {0x02, 0x00, 0x00, 0x00, 'U', 'L', 0x04, 0x00};
  if (bytes.size() < kGroupLength + 12 ||
      std::memcmp(bytes.data() + kGroupLength, kElement, sizeof kElement) != 0)
    return false;
  const std::uint8_t* length = bytes.data() + kGroupLength + 8;
  const std::uint32_t value =
      length[0] | length[1] << 8 | length[2] << 16 | static_cast<std::uint32_t>(length[3]) << 24;
  return datasetStart == static_cast<std::int64_t>(kGroupLength + 12) + value;
}

// The file's elements up to its patient groups, the stream left behind
// them; nullptr for a file this cannot split. A stream that holds its
// first bytes in memory is read there when they hold those elements whole:
// the meta information ends where its length says, no element before the
// first later group holds a fault, and that group's bytes were read in
// memory.
std::unique_ptr<TFileDicomDataset> ReadHead(TStream& stream, std::int64_t& datasetStart) {
  auto head = std::make_unique<TFileDicomDataset>();
  if (auto* ahead = dynamic_cast<TReadAheadStream*>(&stream)) {
    TMemoryStream& bytes = ahead->Head();
    const THeadEnd end = ReadHeadElements(bytes, *head, datasetStart);
    // A fault of the file itself shows again when the file is read.
    const bool whole = end == THeadEnd::LaterGroup && head->Status() == TDicomDataset::kOk &&
                       MetaEndsAt(std::as_const(bytes).Bytes(), datasetStart);
    if (whole || ahead->HeadIsWhole()) {
      if (end == THeadEnd::Unreadable) return nullptr;
      stream.SetPosition(bytes.GetPosition());
      return head;
    }
    head = std::make_unique<TFileDicomDataset>();
  }
  if (ReadHeadElements(stream, *head, datasetStart) == THeadEnd::Unreadable) return nullptr;
  return head;
}

/// A read-only stream of a new beginning in memory followed by the rest of
/// another stream from an offset: a file whose first elements changed,
/// without copying its bulk data.
class TSplicedStream final : public TStream {
 public:
  TSplicedStream(std::string head, std::unique_ptr<TStream> source, std::int64_t tailStart)
      : head_(std::move(head)), source_(std::move(source)), tailStart_(tailStart) {}

  std::size_t Read(void* buffer, std::size_t count) override {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    const auto headSize = static_cast<std::int64_t>(head_.size());
    if (position_ < headSize) {
      done = std::min(count, static_cast<std::size_t>(headSize - position_));
      std::memcpy(out, head_.data() + position_, done);
      position_ += static_cast<std::int64_t>(done);
    }
    if (done < count && position_ >= headSize) {
      source_->SetPosition(tailStart_ + position_ - headSize);
      const std::size_t read = source_->Read(out + done, count - done);
      position_ += static_cast<std::int64_t>(read);
      done += read;
    }
    return done;
  }
  std::size_t Write(const void*, std::size_t) override { throw EWriteError("The stream is read-only."); }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    std::int64_t target = offset;
    if (origin == TSeekOrigin::Current) target += position_;
    if (origin == TSeekOrigin::End) target += GetSize();
    if (target < 0) throw EStreamError("Negative stream position.");
    position_ = target;
    return position_;
  }
  std::int64_t GetSize() override {
    return static_cast<std::int64_t>(head_.size()) +
           std::max<std::int64_t>(source_->GetSize() - tailStart_, 0);
  }
  void SetSize(std::int64_t) override { throw EWriteError("The stream is read-only."); }

 private:
  std::string head_;
  std::unique_ptr<TStream> source_;
  std::int64_t tailStart_;
  std::int64_t position_ = 0;
};

// The whole file read, changed and written again: for files the splice
// cannot serve, and for records whose text needs the file in UTF-8.
std::unique_ptr<TStream> Rewritten(const TDicomDataset& record, std::unique_ptr<TStream> stream) {
  stream->SetPosition(0);
  TFileDicomDataset dataset;
  dataset.LoadFileFromStream(*stream);
  const int status = dataset.Status();
  if ((status != TDicomDataset::kOk && status != TDicomDataset::kElementWarning) ||
      dataset.TransferSyntax() == TUnkownTS || !PutPatientAttributes(record, dataset)) {
    stream->SetPosition(0);
    return stream;
  }
  auto rewritten = std::make_unique<THugeStream>();
  dataset.SaveFileToStream(*rewritten);
  rewritten->SetPosition(0);
  return rewritten;
}

std::string RowText(const TBaseDataset& row, std::string_view name) {
  TRepDataItem* item = row.FindItem(name);
  return item != nullptr ? item->GetAsString() : std::string();
}

// A dataset whose text is UTF-8 already: (0008,0005) names UTF-8 alone.
bool IsMarkedUTF8(const TDicomDataset& dataset) {
  const TDicomCharsets charsets = GetDatasetCharsets(dataset);
  return charsets.size() == 1 && charsets.front().IconvName == "UTF-8";
}

}  // namespace

bool PatientAttributesAgree(const TDicomDataset& record, TDicomDataset& dataset) {
  if (ComparedArePlain(record, dataset)) return Agrees(record, dataset);
  // The object's text in its own character set, as the record was made.
  std::unique_ptr<TDicomDataset> values = ExtractPatientAttributes(dataset);
  return Agrees(record, *values);
}

bool PutPatientAttributes(const TDicomDataset& record, TDicomDataset& dataset) {
  if (PatientAttributesAgree(record, dataset)) return false;
  if (!RecordIsPlain(record)) ConvertDatasetToUTF8(dataset);
  std::unique_ptr<TDataElement> ownItems;
  if (TDataElement* items = dataset.FindElement(tags::OtherPatientIDsSequence)) ownItems = items->Clone();
  for (std::uint32_t tag : kIdentifierTags) {
    while (TDataElement* element = dataset.FindElement(tag)) dataset.RemoveElement(element);
  }
  for (int i = 0; i < record.GetCount(); ++i) {
    TDataElement& element = record.GetElement(i);
    const std::uint32_t tag = element.GetTag();
    if (tag == tags::SpecificCharacterSet || DescribesStudyTime(tag) || !HoldsValue(&element)) continue;
    while (TDataElement* held = dataset.FindElement(tag)) dataset.RemoveElement(held);
    TDataElement& added = dataset.AddElement(element.Clone());
    if (tag == tags::OtherPatientIDsSequence) AdoptTypesOfPatientID(added, ownItems.get());
  }
  return true;
}

std::unique_ptr<TDicomDataset> AnsweredRecord(TDBInterface& db, const std::string& serverPatientId) {
  TAnsweredPatient patient = ReadAnsweredPatient(db, serverPatientId);
  if (!patient.found) return nullptr;
  if (!patient.ids.empty()) {
    if (!patient.record) patient.record = std::make_unique<TDicomDataset>();
    SetPatientIDs(*patient.record, patient.ids);
  }
  return std::move(patient.record);
}

TPatientHandOut::TPatientHandOut(TDBInterface& db) : db_(db) {}

TPatientHandOut::~TPatientHandOut() = default;

const TDicomDataset* TPatientHandOut::Record(const std::string& serverPatientId, const TBaseDataset* row) {
  if (serverPatientId.empty()) return nullptr;
  auto known = records_.find(serverPatientId);
  if (known != records_.end()) return known->second.get();
  std::unique_ptr<TDicomDataset> record;
  TArrayOfPatientID ids;
  bool found = false;
  // A file list row that carries the patient's identity carries its
  // record too, unless the record is too long for the row: the request
  // then needs no second look-up of the patient's row.
  const TRepDataItem* inRow = row != nullptr ? row->FindItem("patientrecord") : nullptr;
  if (inRow != nullptr && inRow->IsSet() && row->FindItem("allids") != nullptr) {
    ids = AnsweredPatientIDs(*row, db_, found);
    record = DicomDatasetFromBlob(*row, "patientrecord");
  } else {
    TAnsweredPatient patient = ReadAnsweredPatient(db_, serverPatientId);
    record = std::move(patient.record);
    ids = std::move(patient.ids);
    found = patient.found;
  }
  if (found && !ids.empty()) {
    if (!record) record = std::make_unique<TDicomDataset>();
    SetPatientIDs(*record, ids);
  }
  if (record && record->GetCount() == 0) record.reset();
  return records_.emplace(serverPatientId, std::move(record)).first->second.get();
}

std::unique_ptr<TStream> TPatientHandOut::Stream(const TBaseDataset& row, std::unique_ptr<TStream> stream) {
  (void)Record(RowText(row, "id"), &row);
  return Stream(RowText(row, "id"), std::move(stream));
}

std::unique_ptr<TStream> TPatientHandOut::Stream(const std::string& serverPatientId,
                                                 std::unique_ptr<TStream> stream) {
  if (!stream) return stream;
  const TDicomDataset* record = Record(serverPatientId);
  if (record == nullptr) {
    stream->SetPosition(0);
    return stream;
  }
  std::int64_t datasetStart = 0;
  std::unique_ptr<TFileDicomDataset> head = ReadHead(*stream, datasetStart);
  if (!head) return Rewritten(*record, std::move(stream));
  if (PatientAttributesAgree(*record, *head)) {
    stream->SetPosition(0);
    return stream;
  }
  // Text beyond ASCII may need the whole file in UTF-8.
  if (!RecordIsPlain(*record)) return Rewritten(*record, std::move(stream));
  const std::int64_t tailStart = stream->GetPosition();
  (void)PutPatientAttributes(*record, *head);
  TMemoryStream changed;
  stream->SetPosition(0);
  changed.CopyFrom(*stream, datasetStart);
  head->WriteElements(changed, head->TransferSyntax(), false);
  changed.SetPosition(0);
  return std::make_unique<TSplicedStream>(changed.ReadRest(), std::move(stream), tailStart);
}

bool TPatientHandOut::Dataset(const TBaseDataset& row, TDicomDataset& dataset) {
  (void)Record(RowText(row, "id"), &row);
  return Dataset(RowText(row, "id"), dataset);
}

std::unique_ptr<TDicomDataset> TPatientHandOut::Changed(const TBaseDataset& row, TDicomDataset& dataset) {
  const TDicomDataset* record = Record(RowText(row, "id"), &row);
  if (record == nullptr || PatientAttributesAgree(*record, dataset)) return nullptr;
  auto copy = std::make_unique<TDicomDataset>();
  for (int i = 0; i < dataset.GetCount(); ++i) copy->AddElement(dataset.GetElement(i).Clone());
  (void)PutPatientAttributes(*record, *copy);
  return copy;
}

bool TPatientHandOut::DatasetInUTF8(const TBaseDataset& row, TDicomDataset& dataset) {
  const bool changed = Dataset(row, dataset);
  if (IsMarkedUTF8(dataset)) return changed;
  ConvertDatasetToUTF8(dataset);
  return true;
}

std::unique_ptr<TDicomDataset> TPatientHandOut::ChangedInUTF8(const TBaseDataset& row,
                                                              TDicomDataset& dataset) {
  std::unique_ptr<TDicomDataset> copy = Changed(row, dataset);
  if (!copy) {
    if (IsMarkedUTF8(dataset)) return nullptr;
    // Binary values are shared with the original, not copied (the pixel
    // data's frames are reference counted).
    copy = std::make_unique<TDicomDataset>();
    for (int i = 0; i < dataset.GetCount(); ++i) copy->AddElement(dataset.GetElement(i).Clone());
  }
  ConvertDatasetToUTF8(*copy);
  return copy;
}

bool TPatientHandOut::Dataset(const std::string& serverPatientId, TDicomDataset& dataset) {
  const TDicomDataset* record = Record(serverPatientId);
  return record != nullptr && PutPatientAttributes(*record, dataset);
}
